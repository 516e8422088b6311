/*
 * Copies the command line into strings and returns run's status.
 */
#include "app/run.h"

#include <string>
#include <vector>

int main(int argc, char** argv)
{
    return zeltocal_desktop_lib::lib::run(std::vector<std::string>(argv, argv + argc));
}
