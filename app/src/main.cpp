// SPDX-License-Identifier: MIT
#include "kl80x/app/setwell_app.h"

// Hands the command line to one CSetwellApp and returns its status.
int main(int argc, char** argv) {
  kl80x::CSetwellApp app;
  return app.Run(argc, argv);
}
