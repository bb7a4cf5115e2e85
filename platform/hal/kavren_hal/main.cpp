/*
 * Hands the arguments after the program name to run_inspector and exits with its code.
 */
#include <iostream>

#include "hal_commands.h"

int main(int argc, char** argv) {
  return kavren::hal::run_inspector(std::vector<std::string>(argv + 1, argv + argc), std::cout, std::cerr);
}
