# SPDX-License-Identifier: MIT
# Form conversion, the command workers, the hand-over to the window's thread and the window
# placement, on the in-memory form and the in-process fake port.
kl80x_gtest(app_conversion_test SOURCES test_conversion.cpp LIBS kl80x_app_core)
kl80x_gtest(app_commands_test SOURCES test_commands.cpp LIBS kl80x_app_core kl80x_port THREADED)
kl80x_gtest(app_placement_test SOURCES test_placement.cpp LIBS kl80x_app_core)
kl80x_gtest(app_marshalled_form_test SOURCES test_marshalled_form.cpp LIBS kl80x_app_core THREADED)
