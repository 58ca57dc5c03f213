# Warnings are errors everywhere; the code is built without exceptions.
add_compile_options(-Wall -Wextra -Werror -fno-exceptions)
