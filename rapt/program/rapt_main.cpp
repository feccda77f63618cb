// Rapt: the quick-update program (see rapt/rapt_program.h).
#include "rapt/rapt_program.h"

int main(int argc, char** argv) { return rapt::RunRapt(argc, argv); }
