// main.cpp -- jotterd's entry: options, start-up, then the receive loop.
#include "jotterd.h"

int main(int argc, char** argv) {
  if (parseoptions(argc, argv) < 0) showusage();
  startup();
  receiveloop();
}
