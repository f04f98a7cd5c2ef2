// The one way in which tests and fuzzers reach inside a session: its protocol steps, run here on
// the test's own thread, and the state a front end never sees (buffers, block number, start
// address, whether the link and the image file are open).
#pragma once

#include <cstdint>

#include "engine/flash.h"

struct FlashTestAccess {
    // As the worker runs them: a handshake that fails, and every transfer, end the update (the
    // port and the image let go of, then the end's event).
    static int QueryDevice(CFLASH& flash) {
        const int result = flash.QueryDevice();
        if (!result) flash.ReportEnd();
        return result;
    }
    static int SendImage(CFLASH& flash) {
        const int result = flash.SendImage();
        flash.ReportEnd();
        return result;
    }
    static int WriteFrame(CFLASH& flash, const uint8_t* buffer, uint32_t length) {
        return flash.WriteFrame(buffer, length);
    }
    static int ReadImageBlock(CFLASH& flash, uint8_t* buffer, int length) {
        return flash.ReadImageBlock(buffer, length);
    }
    // The image taken in whole and let go by hand, as an update does at its start and end.
    static int OpenImage(CFLASH& flash) { return flash.HoldImage(); }
    static void CloseImage(CFLASH& flash) { flash.ReleaseImage(); }
    // Waits of the test's own in place of the system's (nullptr: the system's again).
    static void SetWaits(CFLASH& flash, flash::IWaits* waits) {
        flash.m_waits = waits ? waits : &flash::SystemWaits();
    }

    static const platform::PathString& ImagePath(const CFLASH& flash) {
        return flash.m_strImagePath;
    }
    static const uint8_t* BlockBuffer(const CFLASH& flash) { return flash.m_blockBuf; }
    static const uint8_t* FrameBuffer(const CFLASH& flash) { return flash.m_frameBuf; }
    static uint8_t BlockNumber(const CFLASH& flash) { return flash.m_blockNo; }
    static uint32_t StartAddress(const CFLASH& flash) { return flash.m_nStartAddress; }
    static void SetStartAddress(CFLASH& flash, uint32_t address) {
        flash.m_nStartAddress = address;
    }
    static int IsLinkOpen(const CFLASH& flash) { return flash.m_port.IsOpen(); }
    static int IsImageOpen(const CFLASH& flash) { return flash.m_file.IsOpen(); }
};
