// The grammar of the pvn command language: a parser over the tokens of the
// command lexer that fills one command record. It accepts only a complete
// command and prints nothing; the caller reports a failure.
#pragma once

#include "utility/command.h"
#include "utility/lexer.h"

// Results of pvn_parse.
constexpr int PVN_PARSE_ACCEPTED = 0;
constexpr int PVN_PARSE_SYNTAX = 1;   // a token the grammar cannot take, or a value out of range
constexpr int PVN_PARSE_NOMEM = 2;    // the record's link array could not grow

// Parses the lexer's tokens into command, which the caller has zeroed.
int pvn_parse(struct pvn_lexer *lexer, struct pvn_command *command);

// Zeroes command and parses words 1 to count - 1 (word 0 stands for the
// program and is not read). 0, or -1 when the words are no complete
// command; then the record must not be used (its link array is freed). The
// lexer moves the entries of words forward as it reads them.
int pvn_parse_command(int count, char **words, struct pvn_command *command);
