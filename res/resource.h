// Identifiers of Update.exe's resources and of the main dialog's controls.
#pragma once

#define IDR_DRIVER_INF 4      // "OTHER": setup information file for the device's serial driver
#define IDD_UPDATE_DIALOG 102 // main dialog template
#define IDR_MAINFRAME 128     // application icon
#define IDB_DIAL 130          // picture named in the dialog template
#define IDR_IMAGE 135         // "OTHER": the update image
#define IDB_BANNER 136        // banner shown above the controls
#define IDR_FONT_BOLD 137     // "OTF": user-interface font, registered at start-up
#define IDR_FONT_ITALIC 138   // "OTF": the same family, italic
#define IDB_BANNER_2X 139     // the banner at twice its size, for the window above 96 DPI

#define IDC_SETUP 1000
#define IDC_STATE 1001
#define IDC_UPDATE 1002
#define IDC_FILE 1003
#define IDC_PROGRESS 1004
#define IDC_VERSION 1006

#ifndef IDC_STATIC
#define IDC_STATIC (-1) // the picture control
#endif
