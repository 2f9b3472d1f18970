#include "lib/app.h"

int main(int argc, char** argv) {
  tarnwell::run(argc, argv);
}
