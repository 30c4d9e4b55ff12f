#include "window/program.h"

int main(int argc, char** argv) {
    si::run_program(argc, argv);
}
