/*
 * Program entry point: hands argc and argv to fileManagerMain and returns its result as the exit
 * code.
 */
#include "filemanager/file_manager_main.h"

int main(int argc, char** argv) { return fileManagerMain(argc, argv); }
