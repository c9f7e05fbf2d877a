/*
 * Passes the arguments to run and returns its status.
 */
#include "app/startup.h"

int main(int argc, char** argv) {
  return brevakt::app::run(argc, argv);
}
