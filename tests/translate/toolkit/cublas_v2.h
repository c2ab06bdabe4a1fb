// a library header of the toolkit stand-in
int cublasCreate_v2(void**);
