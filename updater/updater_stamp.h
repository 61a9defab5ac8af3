// The updater's version stamp: the engine's stamp of config.json, in the player folder.
#pragma once

#include <string>

// `updateVersionStr(playerPath, oldText, newText, marker)` (update/install.h): writes `newText`
// in place of `oldText` into the value of the key `marker` of `playerPath`/config.json.
// Logs and throws as that form does.
// See also that engine form, updateVersionStr(dir, oldText, newText, marker) (update/install.h).
void updateVersionStr(std::string oldText, std::string newText, std::string marker);
