// velmar's warnings held back for a caller on the same oct-file: the
// analysis functions call velmar for each trial of a search and issue only
// the warnings of the trial they return.
#ifndef VELMAR_OCTAVE_OCT_KEPT_WARNINGS_H
#define VELMAR_OCTAVE_OCT_KEPT_WARNINGS_H

#include <string>
#include <vector>

namespace velmar_octave {

struct KeptWarning {
    std::string identifier;
    std::string message;  // the module's, without "velmar: " in front
};

// While this points at a list (on Octave's thread), each velmar call
// appends its warnings to it, in the order raised, instead of issuing them.
extern std::vector<KeptWarning>* kept_warnings;

}  // namespace velmar_octave

#endif  // VELMAR_OCTAVE_OCT_KEPT_WARNINGS_H
