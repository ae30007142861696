#!/usr/bin/env python3
# SPDX-License-Identifier: MIT
"""Writes the seed corpus of every fuzz target (fuzz/corpus/<target>/). Run once by hand when the
formats change; the seeds are real records, frames, commands and files, not random bytes."""
import json, os, struct, zlib

HERE = os.path.dirname(os.path.abspath(__file__))


def descriptors(*texts):
    area = b''
    for t in texts:
        units = t.encode('utf-16-le')
        area += bytes([2 + len(units), 3]) + units
    return area.ljust(128, b'\0')


def record(vid=0x3C5A, pid=0x7A31, texts=('TORV', 'TORV SuperSpeed-FIFO Bridge', '000000000001'),
           interval=9, attributes=0xE0, power=96, reserved=0, clock=0, mode=1, channels=0,
           features=0, pins=0, detection=0, msio=0x00010800, gpio=0):
    return (struct.pack('<HH', vid, pid) + descriptors(*texts) +
            struct.pack('<BBHBBBBHBBII', interval, attributes, power, reserved, clock, mode,
                        channels, features, pins, detection, msio, gpio))


DEFAULT = record()
# Every field changed from the default, still a record the chip runs.
CHANGED = record(vid=0x1234, pid=0x7A30, texts=('ACME Corp', 'ACME FIFO Bridge ' + '\u00e9\u4e2d',
                                                'KL0042'),
                 interval=16, attributes=0x80, power=900, reserved=0x5A, clock=1, mode=0,
                 channels=4, features=0x03FF, pins=0xE4, detection=0x10,
                 msio=0x00010833, gpio=0x00000F00)
FULL = record(texts=('M' * 15, 'D' * 31, 'S' * 15))
ERASED = bytes(152)


def code(function):
    return 0x222000 + 4 * function


def request(seq, function, payload, out):
    return struct.pack('<IHHIIIII', 0x4C42455A, 1, 1, seq, code(function), len(payload), out,
                       len(payload)) + payload


def reply(seq, status, payload=b''):
    return struct.pack('<IHHIIIII', 0x4C42455A, 1, 2, seq, status, len(payload), 0,
                       len(payload)) + payload


def greeting(status=0, instance=1001):
    return struct.pack('<IHHIIIII', 0x4C42455A, 1, 3, 0, status, 0, instance, 0)


def control(request_no, value, index, size):
    b = bytearray(size)
    b[0], b[1] = 0xC0, request_no
    struct.pack_into('<HHH', b, 2, value, index, 4)
    return bytes(b)


def string_request(index):
    b = bytearray(530)
    b[0], b[1] = 3, index
    struct.pack_into('<I', b, 4, 514)
    return bytes(b)


def write(target, name, data):
    folder = os.path.join(HERE, 'corpus', target)
    os.makedirs(folder, exist_ok=True)
    with open(os.path.join(folder, name), 'wb') as f:
        f.write(data.encode() if isinstance(data, str) else data)


def hexlines(rec):
    return '\n'.join(rec[i:i + 16].hex().upper() for i in range(0, len(rec), 16)) + '\n'


info = struct.pack('<I', 17).ljust(96, b'\0')
READ_SIDE = [(41, b'\1\2\3\4', 4), (102, info, 96), (111, b'', 4), (128, bytes(152), 152),
             (146, bytes(18), 18), (150, control(0xF1, 0, 0, 14), 14),
             (150, control(3, 1, 0x8400, 522), 522), (153, string_request(3), 530),
             (158, b'', 0)]

# record: the record, then a byte choosing the firmware version.
for name, rec in [('default', DEFAULT), ('changed', CHANGED), ('full-texts', FULL),
                  ('erased', ERASED)]:
    write('record', name, rec + b'\1')

# wire: one header of each kind, then an output size, then an entry name.
write('wire', 'request', request(1, 128, b'', 152)[:28] + struct.pack('<I', 152) + b'0000-i1001')
write('wire', 'reply', reply(7, 0, bytes(4))[:28] + struct.pack('<I', 4) + b'0003-i1004')
write('wire', 'greeting', greeting(32)[:28] + b'\0\0\0\0' + b'9999-i999999999')

# port_replies: call count and output sizes, then the stream the peer sends.
write('port_replies', 'read', bytes([0, 4, 0, 0, 0]) + greeting() + reply(1, 0, DEFAULT))
write('port_replies', 'busy', bytes([0, 4, 0, 0, 0]) + greeting(32))
write('port_replies', 'late-reply', bytes([1, 1, 1, 0, 0]) + greeting() + reply(1, 0, b'\0' * 4) +
      reply(2, 0, b'\1\2\3\4'))
write('port_replies', 'failed', bytes([2, 4, 3, 6, 0]) + greeting() + reply(1, 31) +
      reply(2, 0, bytes(96)) + reply(3, 0, bytes(530)))

# emulator_requests: what a client sends on a fresh bridge.
write('emulator_requests', 'read-side',
      b''.join(request(i + 1, f, p, o) for i, (f, p, o) in enumerate(READ_SIDE)))
write('emulator_requests', 'write', request(1, 41, b'\1\2\3\4', 4) +
      request(2, 129, CHANGED[:143] + b'\0' + CHANGED[144:], 152))
write('emulator_requests', 'erase', request(1, 155, bytes(152), 152))
write('emulator_requests', 'bad-size', request(1, 128, bytes(4), 152) + request(2, 41, b'', 4))

# emulator_control: one request per line, each argument ended by a NUL.
def ctl(*lines):
    return '\n'.join(''.join(a + '\0' for a in args) for args in lines)


write('emulator_control', 'list', ctl(['list']))
write('emulator_control', 'faults', ctl(['fail', '0', 'ReadConfiguration', '2', '0x1F'],
                                        ['delay', '1', '250'], ['fail-register', '0', 'on'],
                                        ['fail-info', '1', 'on'], ['mangle-write', '0', '3']))
write('emulator_control', 'plug', ctl(['unplug', '1'], ['plug', '--slot', '1', '--variant', '800'],
                                      ['plug', '--bcdusb', '0x0210', '--instance', '2001'],
                                      ['hold', '0'], ['release', '0'], ['restart', '1']))
write('emulator_control', 'set', ctl(['set', '0', 'record', CHANGED.hex()],
                                     ['set', '1', 'gpio-strapped', '1'], ['set', '1', 'gpio1', '1'],
                                     ['dump', '0'], ['bind-identity', '0x1234:0x7A30,any'],
                                     ['identities']))

# emulator_files: options (one per line), "==", a scenario, "==", the state file.
state = DEFAULT + struct.pack('<I', zlib.crc32(DEFAULT))
scenario = json.dumps({"restartMs": 800, "bridges": [
    {"variant": 800, "firmware": "0x0102", "driverVersion": "0x00010005", "bcdUSB": "0x0210",
     "gpioStrapped": True, "gpio0": 1, "gpio1": 0, "instance": 2001, "held": False,
     "record": CHANGED.hex()}, {"variant": 801}]})
write('emulator_files', 'options', '--bridges\n2\n--variant\n800\n--gpio-strapped\n--gpio1\n1'
      '\n==\n\n==\n'.encode() + state)
write('emulator_files', 'scenario', b'--restart-ms\n20\n==\n' + scenario.encode() + b'\n==\n' + state)
write('emulator_files', 'bad-checksum', b'--firmware\n0x0102\n==\n\n==\n' + CHANGED + b'\0\0\0\0')
write('emulator_files', 'erased-flash', b'--bind-identity\nany\n==\n\n==\n' + ERASED +
      struct.pack('<I', zlib.crc32(ERASED)))

# library: the first byte picks entries or sessions; then the port's answers.
write('library', 'entries-one-bridge', bytes([1, 1, 0, 0x04]) + DEFAULT[:8] + bytes([0, 0, 0]))
write('library', 'session-one-bridge', bytes([0, 1, 1, 0, 0, 0, 0, 0, 0, 4]) + DEFAULT)
write('library', 'no-bridge', bytes([0, 0, 0, 0]))
write('library', 'open-fails', bytes([1, 2, 0x86, 0x81, 0xFF, 0x05]))

# cli_config: the file format in its three forms, a partial file and overrides.
readme_example = {
    "format": "kl80x-configuration", "version": 1, "VendorID": "0x3C5A", "ProductID": "0x7A31",
    "Manufacturer": "TORV", "Product Description": "TORV SuperSpeed-FIFO Bridge",
    "Serial Number": "000000000001",
    "PowerAttributes": {"Self-powered": True, "Remote wakeup": True, "Other bits": "0x80"},
    "PowerConsumption": 96, "Reserved": "0x00", "FIFOClock": "100 MHz", "FIFOMode": "800 Mode",
    "ChannelConfig": "4 Channels",
    "OptionalFeatureSupport": {"BatteryChargingEnabled": False, "DisableCancelOnUnderrun": False,
                               "NotificationEnabled": [False, False, False, False],
                               "UnderrunDisabled": [False, False, False, False],
                               "Other bits": "0x0000"},
    "BCGPIOPinConfig": {"DCP": "00 (GPIO1=0, GPIO0=0)", "CDP": "00 (GPIO1=0, GPIO0=0)",
                        "SDP": "00 (GPIO1=0, GPIO0=0)", "Default": "00 (GPIO1=0, GPIO0=0)"},
    "FlashEEPROMDetection": "0x00",
    "MSIOControl": {"FIFO Data": "50 Ohm", "FIFO Clock": "50 Ohm", "Other bits": "0x00010800"},
    "GPIOControl": {"GPIO0": "50 Ohm", "GPIO1": "50 Ohm", "Other bits": "0x00000000"},
    "bInterval": 9}
write('cli_config', 'full.json', json.dumps(readme_example, indent=2) + '\n')
write('cli_config', 'partial.json', '{"format": "kl80x-configuration", "version": 1,\n'
      ' "Serial Number": "KL0042", "FIFOMode": 0, "StringDescriptors": "' + CHANGED[4:132].hex() +
      '"}\n')
write('cli_config', 'record.hex', hexlines(CHANGED))
write('cli_config', 'record.bin', CHANGED)
write('cli_config', 'overrides', 'Serial Number=KL0042\nFIFOMode=190 Mode\n'
      'OptionalFeatureSupport.BatteryChargingEnabled=true\n'
      'OptionalFeatureSupport.NotificationEnabled=[true,false,false,false]\nbInterval=16\n')
# A number beyond every type once ended kl80x-cli with an uncaught exception.
write('cli_config', 'number-overflow.json', '{"format": "kl80x-configuration", "version": 1e999}\n')
# 50,000 levels of nesting once ended kl80x-cli with SIGSEGV; a repeated key let the last one win;
# a malformed JSON file of exactly 152 bytes was read as a raw record.
write('cli_config', 'deep-nesting.json', '{"format": "kl80x-configuration", "version": ' +
      '[' * 50000 + ']' * 50000 + '}\n')
write('cli_config', 'duplicate-key.json', '{"format": "kl80x-configuration", "version": 1,\n'
      ' "Serial Number": "A1", "Serial Number": "B2"}\n')
malformed = '{"format": "kl80x-configuration", "version": 1, "Serial Number": "KL0042",'
write('cli_config', 'malformed-152.json', malformed + ' ' * (151 - len(malformed)) + '\n')
# Terminal control sequences in the texts (a clipboard write, a CSI) are escaped when printed; a
# whole number written as -0, 1e1 or beyond every integer type, and -0 as an override.
write('cli_config', 'escape-sequences.json', '{"format": "kl80x-configuration", "version": 1,\n'
      ' "Serial Number": "\\u001b]52;c;SGk=\\u0007", "Manufacturer": "\\u009b2J",\n'
      ' "Product Description": "a\\rb\\u001b[0m"}\n')
write('cli_config', 'whole-numbers.json', '{"format": "kl80x-configuration", "version": 1,\n'
      ' "bInterval": -0, "PowerConsumption": 1e1, "FIFOClock": 99999999999999999999}\n')
write('cli_config', 'whole-number-overrides', 'bInterval=-0\nPowerConsumption=1e1\n'
      'FIFOClock=99999999999999999999\n')
# An override's value that is not UTF-8, named in a message, once ended the process with an
# uncaught exception.
write('cli_config', 'override-not-utf8', b'PowerConsumption=\xff\xfe\n')
