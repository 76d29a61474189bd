#pragma once
// The win-distribution plot of a PAR sheet, drawn by gnuplot: the share of rounds per fine win bin
// (ten per decade of the bet multiple, both axes logarithmic), with the maximum win marked.
#include <string>

#include "sim/stats.hpp"

namespace qorm::sim {

// Checks a plot file name: it must end in ".png" or ".svg" (any letter case), and gnuplot must be
// able to take it literally, since it is written into the program (no single quote, no control
// character). Throws std::invalid_argument saying what is wrong.
void CheckPlotName(const std::string& output);

// The gnuplot program that writes the plot to `output`, its data inline. The terminal follows the
// file's extension: ".png" (pngcairo) or ".svg". Throws as CheckPlotName does.
std::string PlotScript(const Tally& t, const RunInfo& info, const std::string& output);

// Runs gnuplot from PATH with `script` on its standard input. Returns an empty text on success, else
// why it failed (gnuplot missing, killed or exiting with an error). Ignores SIGPIPE in this process,
// so that a gnuplot that dies early cannot kill the caller.
std::string RunGnuplot(const std::string& script);

}  // namespace qorm::sim
