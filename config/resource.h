// Resource and control ids of NorvaineConfig; the code and NorvaineConfig.rc
// share them.
#pragma once

#define IDR_MAINFRAME 128         // the dialog icon
#define IDB_BAND 139              // bitmap along the bottom edge of every dialog
#define IDS_ABOUTBOX 101          // "&About" in the system menu
#define IDM_ABOUTBOX 0x0010       // its command id

#define IDD_ABOUTBOX 100
#define IDD_NORVAINECONFIG_DIALOG 102
#define IDD_LOGCONFIG 137
#define IDD_PSCONFIG 138

// Main dialog
#define IDC_OK 1000
#define IDC_VENDOR 1001
#define IDC_NAME 1002
#define IDC_PROTOCOLS 1003
#define IDC_CONFIGAPP 1004
#define IDC_FUNCLIB 1005
#define IDC_TIMESTAMP 1006
#define IDC_PORTNUM 1007
#define IDC_CANCEL 1008
#define IDC_IPADDRESS 1009
#define IDC_APIVERSION 1010
#define IDC_PRODUCTVERSION 1011
#define IDC_LOGGING_ON 1012
#define IDC_LOG_CONFIG 1013
#define IDC_PIN_CONFIG 1014

// Logging dialog
#define IDC_LOG_ERROR 1013
#define IDC_LOG_TRACE 1014
#define IDC_LOG_DATA 1015
#define IDC_LOG_APPEND 1016
#define IDC_LOG_OVERWRITE 1017

// Pin dialog
#define IDC_PINS_6_14 1017
#define IDC_PINS_3_11 1018
#define IDC_PINS_12_13 1019
#define IDC_PINS_1_9 1020

// About box
#define IDC_ABOUT_TEXT 1018

#ifndef IDC_STATIC
#define IDC_STATIC (-1)
#endif
