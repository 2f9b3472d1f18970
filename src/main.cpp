#include "lib/app.h"

int main(int argc, char** argv) {
  return tarnwell::run(argc, argv);
}
