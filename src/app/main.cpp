#include "app/startup.h"

int main(int argc, char** argv) {
  return brevakt::run(argc, argv);
}
