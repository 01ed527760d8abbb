/*
 * Prints the oven section from a method loaded afresh on each call, without using the oven driver.
 */
#include "oven/RI1100VidevuvOven.h"

#include "comms/Configuration.h"
#include "host/method/Method.h"

int CRI1100VidevuvOven::WriteExpRecord(CGenericExpRecord* record, const std::string& name) {
    HP1100Method method;
    if (!LoadMethodFile(method, name)) return 0;
    method.Print(record, "OVEN");
    return 1;
}
