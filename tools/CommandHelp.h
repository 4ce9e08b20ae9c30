#pragma once
// The usage of a program's commands, written once as tables: the synopsis
// of a command is made from its options, so that a new option is one line
// of its command's table and shows in the synopsis, in the command's help
// and in the program's usage alike.
#include <cstdio>
#include <string>
#include <vector>

namespace fsrhelp {

struct Option {
    // As the synopsis shows it: "[--store DIR]", "--id N", "[--index-file PATH]...".
    const char* form;
    const char* text;
};

struct Command {
    const char* name;      // "create"
    const char* operands;  // after the options: "PATH...", "< PASSWORD", or ""
    const char* summary;   // what the command does, in a sentence or two
    std::vector<Option> options;
    std::vector<const char*> notes;  // lines printed after the options
};

struct Program {
    const char* name;
    const char* summary;
    std::vector<Command> commands;
    const char* trailer;  // printed at the end of the program's help (exit statuses, ...), or null
    int badUsage;         // the exit status of a wrong command line
};

// What asks for help in place of a command or an option.
inline bool IsHelpWord(const std::string& word)
{
    return word == "--help" || word == "-h" || word == "help";
}

inline const Command* FindCommand(const Program& program, const std::string& name)
{
    for (const Command& c : program.commands)
        if (name == c.name)
            return &c;
    return nullptr;
}

// "fsarchive create [--store DIR] --id N ... PATH...", wrapped under its
// first word at 100 columns; lead goes before the first line ("usage: ").
inline std::string Synopsis(const Program& program, const Command& command, const std::string& lead)
{
    const std::string head = lead + program.name + " " + command.name;
    const std::string indent(head.size() + 1, ' ');
    std::vector<std::string> words;
    for (const Option& o : command.options)
        words.emplace_back(o.form);
    if (command.operands && *command.operands)
        words.emplace_back(command.operands);
    std::string out = head;
    size_t column = out.size();
    for (const std::string& w : words) {
        if (column + 1 + w.size() > 100 && column > indent.size()) {
            out += "\n" + indent;
            column = indent.size();
        } else {
            out += ' ';
            ++column;
        }
        out += w;
        column += w.size();
    }
    return out + "\n";
}

// The synopsis of every command: what a wrong command line is answered with.
inline std::string Usage(const Program& program)
{
    std::string out;
    bool first = true;
    for (const Command& c : program.commands) {
        out += Synopsis(program, c, first ? "usage: " : "       ");
        first = false;
    }
    return out;
}

// Answers a wrong command line on standard error: one line naming the
// mistake, then the usage of the command it was meant for (every command's
// when none is known), so that a person sees what was wrong and what the
// command takes without the options of the others. The program's status
// for bad usage.
inline int RefuseUsage(const Program& program, const char* command, const std::string& mistake)
{
    const Command* c = command ? FindCommand(program, command) : nullptr;
    const std::string name = std::string(program.name) + (c ? std::string(" ") + c->name : std::string());
    // The mistake quotes what was typed: it stays one line.
    std::string out = name + ": ";
    for (char ch : mistake)
        out += static_cast<unsigned char>(ch) < 0x20 || ch == 0x7f ? '?' : ch;
    out += "\n";
    out += c ? Synopsis(program, *c, "usage: ") : Usage(program);
    out += c ? name + (c->options.empty() ? " --help describes it.\n" : " --help describes it and each option.\n")
             : std::string(program.name) + " help COMMAND describes a command and its options.\n";
    std::fputs(out.c_str(), stderr);
    return program.badUsage;
}

// One command's synopsis, what it does and each option with its meaning.
inline std::string CommandUsage(const Program& program, const Command& command)
{
    std::string out = Synopsis(program, command, "usage: ") + "\n" + command.summary + "\n";
    if (!command.options.empty()) {
        out += "\noptions:\n";
        for (const Option& o : command.options) {
            std::string name = o.form;
            for (const char* mark : {"[", "]", "..."})
                for (size_t p; (p = name.find(mark)) != std::string::npos;)
                    name.erase(p, std::char_traits<char>::length(mark));
            std::string line = "  " + name;
            line += line.size() < 28 ? std::string(28 - line.size(), ' ') : "\n" + std::string(28, ' ');
            out += line + o.text + "\n";
        }
    }
    if (!command.notes.empty()) {
        out += "\n";
        for (const char* n : command.notes)
            out += std::string(n) + "\n";
    }
    return out;
}

// The program's usage with what each command does.
inline std::string ProgramUsage(const Program& program)
{
    std::string out = Usage(program) + "\n" + program.summary + "\n\ncommands:\n";
    for (const Command& c : program.commands) {
        std::string line = std::string("  ") + c.name;
        line += line.size() < 12 ? std::string(12 - line.size(), ' ') : " ";
        const std::string summary = c.summary;
        out += line + summary.substr(0, summary.find('\n')) + "\n";
    }
    out += std::string("\n") + program.name + " COMMAND --help (or " + program.name +
           " help COMMAND) describes a command and its options.\n";
    if (program.trailer)
        out += std::string("\n") + program.trailer;
    return out;
}

// Answers a request for help: `PROGRAM help [COMMAND]`, `PROGRAM --help`,
// `PROGRAM COMMAND --help`. Prints to standard output; true when the
// arguments asked for help (status then holds the exit status).
inline bool AnswerHelp(const Program& program, int argc, char** argv, int& status)
{
    if (argc < 2)
        return false;
    const std::string first = argv[1];
    const Command* command = nullptr;
    if (IsHelpWord(first)) {
        if (argc > 2) {
            command = FindCommand(program, argv[2]);
            if (command == nullptr) {
                status = RefuseUsage(program, nullptr, std::string("no command ") + argv[2]);
                return true;
            }
        }
    } else {
        command = FindCommand(program, first);
        bool asked = false;
        for (int i = 2; i < argc && !asked; ++i)
            asked = std::string(argv[i]) == "--help" || std::string(argv[i]) == "-h";
        if (command == nullptr || !asked)
            return false;
    }
    const std::string text = command ? CommandUsage(program, *command) : ProgramUsage(program);
    std::fputs(text.c_str(), stdout);
    status = 0;
    return true;
}

}  // namespace fsrhelp
