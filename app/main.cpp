// The sorvandel program.
#include "KolvaProcessEntry.h"

int main(int argc, char** argv)
{
    return s_processEntry(argc, argv);
}
