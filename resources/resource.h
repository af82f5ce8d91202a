// Resource ids shared by the .rc files and the code. Neutral header (plain macros).
#pragma once

#define IDI_APPLICATION_ICON 100
#define IDB_LOGO_BANNER 124
#define IDB_HELP_BUTTON 125

// Close dialogs (suspend or terminate) and terminate confirmations.
#define IDD_CLOSE_DESKTOP 106
#define IDD_CLOSE_DESKTOP_SIGN_OUT 826
#define IDD_CLOSE_DESKTOP_COLLABORATIVE 34300
#define IDD_CLOSE_DESKTOP_SHARED 34400
#define IDD_TERMINATE_SESSION 1278
#define IDD_TERMINATE_SESSION_SIGN_OUT 827
#define IDD_TERMINATE_SESSION_SHARED 34302

// Controls of those dialogs.
#define IDC_CLOSE_SUSPEND 34026
#define IDC_CLOSE_DESCRIPTION 511
#define IDC_CLOSE_ICON 473
#define IDC_CLOSE_TEXT 1275
#define IDC_CLOSE_DESCRIPTION_LABEL 1274
#define IDC_LOGO_BANNER 529

// Session-lock password dialog.
#define IDD_SESSION_LOCK 24105
#define IDC_LOCK_ICON 473
#define IDC_LOCK_TEXT 533
#define IDC_LOCK_USER 572
#define IDC_LOCK_PASSWORD 1002
