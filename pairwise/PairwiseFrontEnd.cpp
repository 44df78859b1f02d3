/*
 * Mirrors the engine's option list as entries of a command-line table and collects what the user
 * types as plain argument text. The header pair check delegates to the group reader with rules
 * that fix the group at exactly two volumes.
 */
#include "PairwiseFrontEnd.h"

void KestraCommandLine::addTo(OptionTable &t, const std::string &sectionTitle)
{
    t.section(sectionTitle);
    const Definition_of_KESTRA defaults;
    for (const KestraOption &o : KestraOptions()) {
        if (!o.apply)
            continue; // -h
        const std::string help = std::string(o.meaning) + (o.show ? " (" + o.show(defaults) + ")" : "");
        if (o.argument == KestraArgument::None) {
            given_.push_back(false);
            switches_.push_back(o.name);
            // The table writes through this pointer while parsing. A deque's push_back leaves
            // references to earlier elements valid, so later switches do not break it.
            t.flag(o.name, &given_.back(), help);
            continue;
        }
        // Captured by value, since the callback runs after this loop has ended.
        const std::string name = o.name;
        t.add(o.name, {Custom(o.valueName, [this, name](const std::string &, const std::string &text) {
                  valued_.push_back(name);
                  valued_.push_back(text);
              })},
              help);
    }
}

std::vector<std::string> KestraCommandLine::arguments() const
{
    std::vector<std::string> args = valued_;
    for (size_t i = 0; i < switches_.size(); ++i)
        if (given_[i])
            args.push_back(switches_[i]);
    return args;
}

GroupRules PairwiseGroupRules()
{
    GroupRules rules;
    rules.minSubjects = rules.maxSubjects = 2;
    rules.maxPathBytes = std::string::npos;
    rules.levelZero = false;
    return rules;
}

Group ReadPairwiseHeaders(const std::string &templateHeader, const std::string &subjectHeader)
{
    return ReadGroup({templateHeader, subjectHeader}, PairwiseGroupRules());
}
