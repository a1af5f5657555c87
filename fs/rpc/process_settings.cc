/*
 * Defines the exported switch that starts off, as plain false.
 */
#include "fs/rpc/process_settings.h"

bool isSecurityEnabled = false;
