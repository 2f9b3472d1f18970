/*
 * Passes the command line to run and returns zero afterwards.
 */
#include "app/app.h"

int main(int argc, char** argv) {
  tarnwell::run(argc, argv);
}
