// tarnwell-sleeper: ignores its arguments and sleeps for up to five minutes. Tests start it
// through links named like other programs, as a stand-in whose name and command line they
// choose.
#include <unistd.h>

int main() {
  for (int second = 0; second < 300; ++second) sleep(1);
  return 0;
}
