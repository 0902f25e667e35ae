/*
 * Entry point that hands the command line to updater_main.
 */
#include "kelvo/updater/run.hpp"

int main(int argc, char** argv) { return kelvo::updater::updater_main(argc, argv); }
