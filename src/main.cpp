#include <cstdio>

#include "build_info.h"

int main() {
  std::printf("varnel %s\n", VARNEL_BUILD_VERSION);
  return 0;
}
