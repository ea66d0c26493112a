#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace mandelbrot {

/// Writes "mandelbrot-render: <message>" and a line feed to standard error,
/// removes the temporary output file if there is one and ends the process
/// with status.
[[noreturn]] void failRender(int status, std::string_view message);

/// Removes the temporary output file if there is one and ends the process
/// with outOfMemory().
[[noreturn]] void failOutOfMemory();

/// Makes every signal whose default action ends the process (SIGKILL and
/// SIGSTOP aside) remove the temporary output file, if there is one, before
/// it ends the process as it would have without the handler; a signal
/// ignored on entry stays ignored. SIGPIPE is ignored, so that a write to a
/// closed pipe fails and is reported. A failed allocation, of new or of the
/// deep views' numbers, removes the file too and ends the process with
/// outOfMemory().
void installCleanupHandlers();

/// Makes a handler that removes the temporary output file write line(signal)
/// and a line feed to standard error first: of processes that share one
/// file, only the one whose removal succeeds. line is called here, for each
/// signal the handlers take.
void reportSignalsThatRemove(const std::function<std::string(int)>& line);

}  // namespace mandelbrot
