#include "app/shell/app.h"

int main(int argc, char** argv)
{
    return kt::run(argc, argv);
}
