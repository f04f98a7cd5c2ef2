/*
 * Passes the arguments after the program's name on unchanged.
 */
#include "cli/main.h"

int main(int argc, char** argv) {
    return cli::Main(std::vector<std::string>(argv + 1, argv + argc));
}
