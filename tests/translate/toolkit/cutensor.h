// a library header of the toolkit stand-in
int cutensorCreate(void**);
