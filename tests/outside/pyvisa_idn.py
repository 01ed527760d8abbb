"""PyVISA with the pyvisa-py backend asks the simulated pump for its identity over VXI-11 (the portmapper
on port 111 gives the core channel's port), and the diode array's raw data device answers a read with its
time-out."""
import sys

try:
    import pyvisa
    import pyvisa_py  # noqa: F401  (the backend '@py' needs it)
except ImportError as missing:
    print(f"skipped: {missing}")
    sys.exit(77)

manager = pyvisa.ResourceManager("@py")
pump = manager.open_resource("TCPIP::127.0.0.1::hpib7,22::INSTR")
pump.timeout = 3000
pump.write("IDN?")
reply = pump.read()
print(repr(reply))
if not reply.startswith("RA 0000 IDN G1311A,"):
    sys.exit(f"unexpected reply {reply!r}")
pump.close()

# Nothing waits on the raw data device of the diode array: the read ends with the I/O time-out.
raw = manager.open_resource("TCPIP::127.0.0.1::hpib7,26,2::INSTR")
raw.timeout = 200
try:
    raw.read_raw()
    sys.exit("a read with nothing waiting returned")
except pyvisa.errors.VisaIOError as error:
    if error.error_code != pyvisa.constants.StatusCode.error_timeout:
        sys.exit(f"unexpected error {error}")
raw.close()
manager.close()
