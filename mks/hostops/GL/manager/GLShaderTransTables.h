/*
 * The shader translator's private tables: the opcode rows: source count, GLSL function
 * name and helper text.
 */
#ifndef GLSHADERTRANSTABLES_H
#define GLSHADERTRANSTABLES_H

#include "vm_basic_types.h"

struct GLShaderOpcodeRow {
   uint32 numSources;
   const char *name;    /* NULL: no name */
   const char *helper;  /* NULL: no helper text */
};

/* The rows of opcodes 0 to 96. */
const GLShaderOpcodeRow *GLShaderTransOpcodes(void);

#endif
