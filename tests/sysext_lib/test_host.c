/* A host that asks for an activation and then only waits: a test kills it while the manager waits
 * for the extension to be ready. */
#include <unistd.h>

#include "kavren_sysext.h"

int main(int argc, char** argv) {
  if (argc < 2) return 2;
  sx_activate(argv[1]);
  for (;;) pause();
}
