/*
 * Hands the whole program to zelka::run; main returns zero once run comes back.
 */
#include "app/run.h"

int main() { zelka::run(); }
