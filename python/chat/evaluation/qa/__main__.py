from chat.evaluation.qa.cli import main

main()
