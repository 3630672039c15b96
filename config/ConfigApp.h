// The application object of NorvaineConfig (Windows).
#pragma once

class CConfigApp {
public:
    // The whole run: the "delete" mode, or the main dialog. Always false:
    // the program ends when the dialog closes.
    bool InitInstance();
};
