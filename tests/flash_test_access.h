// The one way in which tests and fuzzers reach inside a session: its protocol steps, run here on
// the test's own thread, and the state a front end never sees (buffers, block number, start
// address, whether the link and the image file are open).
#pragma once

#include <cstdint>

#include "engine/flash.h"

struct FlashTestAccess {
    static int QueryDevice(CFLASH& flash) { return flash.QueryDevice(); }
    static int SendImage(CFLASH& flash) { return flash.SendImage(); }
    static int WriteFrame(CFLASH& flash, const uint8_t* buffer, uint32_t length) {
        return flash.WriteFrame(buffer, length);
    }
    static int ReadImageBlock(CFLASH& flash, uint8_t* buffer, int length) {
        return flash.ReadImageBlock(buffer, length);
    }
    // The image file opened and closed by hand, as the handshake and the transfer do.
    static int OpenImage(CFLASH& flash) { return flash.m_file.Open(flash.m_strImagePath.c_str()); }
    static void CloseImage(CFLASH& flash) { flash.m_file.Close(); }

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
