// Settings of the update engine: the update folder and what the updater refresh reads and
// decides. Each program is its own process, so the updater's run reuses `urlupdate`,
// `language` and `architecture` as its own.
#pragma once

#include <string>

extern std::string urlupdate;        // update folder: the http bucket URL + "tundrix/new01/"
extern std::string language;         // key language of config.json
extern std::string architecture;     // "x64", or "ia32" when the local version names it
extern std::string localVersionQ9;   // key version_q9 of config.json
extern std::string remoteVersionQ9;  // key version_q9 of the versions file
