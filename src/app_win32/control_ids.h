#pragma once
// The ids of the window's dialog templates and of their controls, shared by
// the resource script (tarnoset.rc) and the code. Plain #defines: the
// resource compiler reads this file too.

#define IDD_ABOUT 100
#define IDS_ABOUT 101
#define IDD_MAIN 102
#define IDI_PROGRAM 128
#define IDD_ERASE_WARNING 136
#define IDD_PORT_SEARCH 138
#define IDD_PARTITION_TABLE 144
#define IDD_RANGE 148

// The main window (template 102).
#define IDC_STATUS 1003
#define IDC_PORT_LIST 1000
#define IDC_START 1001
#define IDC_STOP 1002
#define IDC_PROGRESS 1004
#define IDC_CHOOSE 1007
#define IDC_PTT_PATH 1008
#define IDC_CHIP 1010
#define IDC_ELAPSED 1012
#define IDC_BAUD_LIST 1021
#define IDC_MODE_LIST 1022
#define IDC_RANGE_LIST 1023
#define IDC_GRID 1029
#define IDC_VERSION 1031
#define IDC_TARGET_LABEL 1034
#define IDC_PORT_NUMBER 1035
#define IDC_BAUD_LABEL 1037
#define IDC_MODE_LABEL 1038
#define IDC_RANGE_LABEL 1039
#define IDC_PROGRESS_LABEL 1041
#define IDC_ELAPSED_LABEL 1042
#define IDC_CHIP_LABEL 1044
#define IDC_STATUS_LABEL 1045
#define IDC_START_LABEL 1064
#define IDC_END_LABEL 1065
#define IDC_START_VALUE 1066
#define IDC_END_VALUE 1067
#define IDC_SERIAL 1074

// The port search wait (template 138).
#define IDC_SEARCH_COUNT 1030

// The partition table dialog (template 144).
#define IDC_TABLE_BROWSE 1058
#define IDC_TABLE_PATH 1060
#define IDC_TABLE_TEXT 1063

// The range dialog (template 148).
#define IDC_RANGE_START 1067
#define IDC_RANGE_END 1068
#define IDC_RANGE_ADDRESS 1069
#define IDC_RANGE_BLOCK 1070

// The system menu's About entry.
#define IDM_ABOUT 16
