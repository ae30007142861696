#include "kl80x/app/setwell_app.h"

int main() {
  kl80x::CSetwellApp app;
  return app.Run();
}
