#include "src/main.h"
#include "my_application.h"

int main(int argc, char** argv) {
  g_autoptr(MyApplication) app = my_application_new();
  int status = g_application_run(G_APPLICATION(app), argc, argv);
  // A start that failed after the lock was taken ends the loop itself.
  return status != 0 ? status : harbright::harbrightExitStatus();
}
