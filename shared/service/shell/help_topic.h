#pragma once

namespace vireloft {

// The compiled help viewer does not exist here (the generated help is HTML
// in hlp/): both openers log that the topic is not available.

// The topic of a sheet and page (either may be null) of the help file.
void OpenHelpTopic(const char* helpFile, const char* sheet, const char* page, int usePopup);
// The description of a setting as a popup at x, y.
void ShowContextHelp(void* window, int x, int y, const char* parameter);

}  // namespace vireloft
