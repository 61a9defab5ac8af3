/*
 * Forwards to the engine form with the global playerPath as folder, whatever the working
 * directory.
 */
#include "updater/updater_stamp.h"

#include <utility>

#include "update/install.h"
#include "updater/updater_settings.h"

void updateVersionStr(std::string oldText, std::string newText, std::string marker) {
  updateVersionStr(playerPath, std::move(oldText), std::move(newText), std::move(marker));
}
