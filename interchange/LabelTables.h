// Label tables: which tissue code of the workbench (250 white matter, 150 grey
// matter, 50 ventricle, 10 cerebrospinal fluid, 0 background) each label
// number of a segmentation stands for.
//
// Text form, one entry a line ('#' starts a comment, blank lines are skipped):
//     LABEL CODE        e.g.  "41 250"
//     FIRST-LAST CODE   e.g.  "1000-1035 150" (every label of the range)
// LABEL, FIRST and LAST are whole numbers (LABEL may be negative); CODE is one
// of 0, 10, 50, 150, 250. A label may be listed once. The built-in tables are
// written in the same form.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

class LabelTable {
public:
    // Built-in tables: "freesurfer" (FreeSurfer aseg / SynthSeg numbering,
    // also "synthseg"), "fast" (FSL FAST classes 0..3), "tissue" (volumes
    // already coded 0/10/50/150/250). Anything else is read as a table file.
    // Throws std::runtime_error naming the table file and line on a fault.
    static LabelTable Load(const std::string &nameOrFile);
    static LabelTable FromText(const std::string &text, const std::string &origin);
    static std::vector<std::string> BuiltInNames();
    static std::string BuiltInText(const std::string &name);

    // The tissue code of a label; false when the table does not list it.
    bool lookup(int64_t label, uint8_t *code) const;
    const std::string &name() const { return name_; }

private:
    std::string name_;
    // Ranges [first, last] -> code, by first; they do not overlap.
    std::map<int64_t, std::pair<int64_t, uint8_t>> ranges_;
};

// Whether code is one of the workbench's five tissue codes.
bool IsTissueCode(int64_t code);
