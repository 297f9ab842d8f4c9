/* Added to the default layout of test binaries: the compiler's public-name
   tables, which only speed up a debugger's start, are left out. */
SECTIONS
{
  /DISCARD/ : { *(.debug_gnu_pubnames) *(.debug_gnu_pubtypes) }
}
INSERT AFTER .text;
