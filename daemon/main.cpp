#include "log.h"

int main() {
  log_open("portvaned", 0, LOG_MODULES_ALL, 0, nullptr);
  log_msg(LOG_LEVEL_INFO, MOD_PORTVANED, "Starting portvaned - Tervaly data plane for IEEE 802.11");
  return 0;
}
