#pragma once
// The fan speed is no frame: it goes to the PWM files of the kernel's
// hardware-monitor interface ("/sys/class/hwmon/hwmon11..14/pwm1", under the
// data root on a PC), as 0-255 decimal text without a line end.
// Thread-safe.

// Writes the fan speed of the basic parameters (percent) to every PWM file
// that opens; a file that does not is logged once until it opens again.
void setFanPwm();
