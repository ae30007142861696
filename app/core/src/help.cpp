// SPDX-License-Identifier: MIT
#include "kl80x/app/help.h"

#include "kl80x/app/control_ids.h"
#include "kl80x/log/logger.h"

namespace kl80x {

// Kept one text per line and exactly as released, typing slips included.
// clang-format off
const std::array<std::string_view, kHelpTextCount> kHelpTexts = {
    "----------------------------------------------------------------\n",
    "Device Descriptor\n",
    "VID: Vendor identification as specified in idVendor field of USB Device Descriptor. This should match the VID in the Windows installation file (INF) used during driver installation.\n",
    "PID: Product identification as specified in idProduct field of USB Device Descriptor. This should match the PID in the Windows installation file (INF) used during driver installation.\n",
    "----------------------------------------------------------------\n",
    "String Descriptor\n",
    "Manufacturer: Name of manufacturer as pointed to by iManufacturer field of USB Device Descriptor. Max of 15 isprintable characters.\n",
    "Product description: Description of product as pointed to by iProduct field of USB Device Descriptor. Max of 31 isprintable characters.\n",
    "Serial number: Serial number as pointed to by iSerial field of USB Device Descriptor. Max of 15 alphanumeric characters.\n",
    "Randomize button will generate a random string of 15 alphanumeric characters.\n",
    "----------------------------------------------------------------\n",
    "Configuration Descriptor\n",
    "Bus-powered/Self-powered: Self-powered capability of device as specified in bit 6 of bmAttributes field of USB Configuration Descriptor.\n",
    "Remote wakeup: Remote wakeup capability of device as specified in bit 5 of bmAttributes field of USB Configuration Descriptor.\n",
    "Max power: Maximum power the device can require. It can be deduced from the bMaxPower field of USB Configuration Descriptor. If USB 3, bMaxPower = Max Power / 8. If USB 2, bMaxPower = Max Power / 2.\n",
    "----------------------------------------------------------------\n",
    "Data Transfer\n",
    "FIFO clock: Speed of FIFO clock in MHz.\n",
    "FIFO mode: 190 mode or 800 mode.\n",
    "Channel configuration: Number of channels or endpoints in the configuration. A channel contains an OUT and IN endpoint. Note that maximum performance decreases as the number of endpoints increases. To achieve maximum performance, use less endpoints or channels as possible.\n",
    "----------------------------------------------------------------\n",
    "Optional Features\n",
    "Battery Charging: Enables/disables the detection of power source.\n",
    "Battery Charging PIN Cofiguration: Configuration of GPIO pins used for signalling type of power source detected.\nSample setting: 11100100b\n\tbit7-6=DCP(11)\n\tbit5-4=CDP(10)\n\tbit3-2=SDP(01)\n\tbit1-0=Default(00)\nwhere upper bit is GPIO1 and lower bit is GPIO0.\n",
    "Notification Message: Enables/disables sending of notification message for unexpected IN data where there is no existing read requests.",
    "When this is set on a pipe, host application should not actively read on this pipe, instead will register a callback function. The callback function will be called when there is data available for the pipe.",
    "This feature is intended for unexpected short packets (maximum of 4kb), such as error status information from the FIFO master to host application.",
    "For example, for a camera device, user can select 2-channel configuration because it needs 2 IN pipes – 1 for camera data, 1 for control/error status information. Notification message should be used for the control/error status information pipe but not for the camera data pipe.\n",
    "Ignore Session Underrun: Controls the chip behavior when the chip receives less data than expected from FIFO Master.\n",
    "When ‘On Multiple of MaxPacketSize bytes’ is selected, the FIFO master may write in bursts of multiples of MaxPacketSize bytes. When a burst is not a multiple of MaxPacketSize bytes or when the requested length is reached, the session is closed.",
    "When ‘On Multiple of Bus-width bytes’ is selected, the FIFO master may write in multiples of bus-width size. When a burst is not a multiple of bus-width size, or the requested length is reached, the session is closed.",
    "When ‘On Multiple of MaxPacketSize bytes’ is selected, the device transmits data over the USB in maxPacketSize packets, in parallel, with the FIFO master writes.",
    "When ‘On Multiple of Bus-width bytes’ is selected, the device waits for its internal FIFO buffer to be filled completely before initiating a write transfer on the USB.\n",
    "Keep Fifo Clock On in Suspend: Option to keep clock on even in suspend state.\n",
    "If the master is using the clock from KL800/KL801, and if master needs the clock independent of what state KL800/KL801 is in, then this option can be used.\n",
    "Disable Chip Powerdown: Option to Keep Chip powered on even if VBUS not present. Works only when in self-powered.\n",
    "\n----------------------------------------------------------------\n",
    "Interrupt Latency\n",
    "bInterval: Option to modify the interrupt interval.\n",
    "Interval is calculated as 2**(bInterval-1) usb frames\n",
    "Minimum value is 1 and Max is 16",
    "\n----------------------------------------------------------------\n",
    "Status Information\n",
    "Custom Configuration Validity: Indicates whether the configuration data read from the Flash or EEPROM is valid or not. If custom configuration is invalid, firmware will use the default configuration.\n",
    "Custom Configuration Checksum: Indicates whether the configuration data is corrupted or not by validating the checksum. If custom configuration checksum is invalid, firmware will use the default configuration.\n",
    "GPIO Input: Indicates whether the GPIOs are used as configuration input.",
    "Note that the GPIOs will only be used as configuration input when device is running default configuration. Below is the pin setting corresponding to mode and channel configuration.",
    "\tGPIO1 0 – GPIO0 0 – 190 mode – 1 channel",
    "\tGPIO1 0 – GPIO0 1 – 800 mode – 1 channel",
    "\tGPIO1 1 – GPIO0 0 – 800 mode – 2 channels",
    "\tGPIO1 1 – GPIO0 1 – 800 mode – 4 channels\n",
    "GPIO 0: Indicates whether GPIO 0 is set to high or low.\n",
    "GPIO 1: Indicates whether GPIO 1 is set to high or low.\n",
    "Configuration Used: Indicates whether firmware initialized using the custom configuration or default configuration.\n",
    "----------------------------------------------------------------\n",
};
// clang-format on

void PrintHelp(FormAccess& form) {
  // Blanks the pane before the first entry is logged: done after the loop, it would wipe any help
  // text that had reached the pane by then. It also comes before the logger test, so with no
  // logger set the user is left with an empty pane rather than its earlier contents. The write
  // goes straight through the FormAccess that the caller passes, with no change of thread made
  // here; OnHelp passes its direct form and not the marshalled one.
  form.SetText(ids::kOutputPane, u"");
  // Entries go out in table order, so moving one in kHelpTexts moves it in the output. The array's
  // size is fixed by kHelpTextCount: one entry too many fails to compile, while one too few leaves
  // an empty view at the end, which this loop would still log as an empty text. Copying each view
  // is cheap, and its characters stay valid because the table points at string literals, which
  // live as long as the program.
  for (std::string_view text : kHelpTexts) {
    // Tested before every entry rather than once ahead of the loop, so a logger that goes away
    // partway ends the help there: entries already logged stay, and the rest are dropped without
    // an error. With no logger from the start, the first pass returns and nothing is logged. The
    // return leaves the whole function, so a step added after the loop would be skipped in that
    // case too.
    if (g_pLogger == nullptr) return;
    // The entry is an argument and not the format, so a percent sign in a help text would be
    // printed as it stands. It is a std::string_view, which LogUserFacing takes by its type; C's
    // printf would need a pointer and a length instead. The format adds no line break, as the
    // texts carry their own: of the four notification entries only the last ends with one, and
    // "Minimum value is 1 and Max is 16" relies on the break that opens the next entry.
    LogUserFacing("%s", text);
  }
}

}  // namespace kl80x
