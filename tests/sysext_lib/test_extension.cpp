// A program that stands for an extension in the Linux manager's own tests: it runs until it is
// ended by a signal, like an extension does.
#include <unistd.h>

int main() {
  for (;;) pause();
}
