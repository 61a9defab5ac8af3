/*
 * Entry point: passes the arguments to updaterMain and returns its result.
 */
#include "updater/updater_run.h"

int main(int argc, char** argv) { return updaterMain(argc, argv); }
