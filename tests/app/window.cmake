# SPDX-License-Identifier: MIT
# The real main window offscreen, the program started as a process, and the pane hand-over.
kl80x_qttest(gui_window_test SOURCES gui_window_test.cpp LIBS kl80x_app)
kl80x_qttest(gui_single_instance_test SOURCES gui_single_instance_test.cpp LIBS kl80x_app)
add_dependencies(gui_single_instance_test kl80x-programmer)
kl80x_gtest(gui_pane_threads_test SOURCES gui_pane_threads_test.cpp LIBS kl80x_app THREADED GUI)
kl80x_gtest(gui_window_device_test SOURCES gui_window_device_test.cpp LIBS kl80x_app
  THREADED GUI EMULATOR)
