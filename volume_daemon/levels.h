// Level arithmetic: the measures of a block of 16-bit samples and the noise gain
// of a noise level. Pure functions over their arguments and a constant table.
//
// Errors: (d) none; pure arithmetic defined for every input (an empty or missing
// block reads as 0.0).
// block_rms and block_dbfs give values; noise_to_gain's int is the gain itself.
// Names: the daemon's own (block_rms, block_dbfs, noise_to_gain).
#pragma once

#include <cstddef>
#include <cstdint>

// Root mean square of `count` samples; 0.0 for null or empty input.
double block_rms(const int16_t* samples, std::size_t count);

// Level of the block in dBFS (full scale 32767), within -96.0 to 0.0; 0.0 for null
// or empty input.
double block_dbfs(const int16_t* samples, std::size_t count);

// The noise gain of a noise level: 90 down to 60 by 31 thresholds from -44.5 to
// -73.7 dBFS, 58 below them all (and for NaN).
int noise_to_gain(double noise_db);
