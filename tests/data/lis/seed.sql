-- Fixture data of the LIS test database. README.md in this folder lists the
-- cases each order stands for.

INSERT INTO apa_aparelhos (apa_cod, apa_dsc, apa_pro_int) VALUES (1, 'Bioquímica BX-200', 5);
INSERT INTO apa_aparelhos (apa_cod, apa_dsc, apa_pro_int) VALUES (2, 'Hematologia HX-5 Diff', 5);
INSERT INTO apa_aparelhos (apa_cod, apa_dsc, apa_pro_int) VALUES (3, 'Coagulômetro CG-1', 1);
INSERT INTO apa_aparelhos (apa_cod, apa_dsc, apa_pro_int) VALUES (4, 'Imunoensaio IM-40 (sala 2)', 5);
INSERT INTO apa_aparelhos (apa_cod, apa_dsc, apa_pro_int) VALUES (5, 'Urinálise UR-10', NULL);

INSERT INTO grp_grupos (grp_cod, grp_dsc) VALUES (1, 'Ambulatório');
INSERT INTO grp_grupos (grp_cod, grp_dsc) VALUES (2, 'Internação - Ala Pediátrica Sul');
INSERT INTO grp_grupos (grp_cod, grp_dsc) VALUES (3, 'Convênio Saúde & Vida');

INSERT INTO mat_material (mat_cod, mat_dsc) VALUES (1, 'Soro');
INSERT INTO mat_material (mat_cod, mat_dsc) VALUES (2, 'Sangue total EDTA');
INSERT INTO mat_material (mat_cod, mat_dsc) VALUES (3, 'Urina');
INSERT INTO mat_material (mat_cod, mat_dsc) VALUES (4, 'Plasma citratado');

INSERT INTO med_medicos (med_cod, med_nom, med_crm, med_uf) VALUES (1, 'DR. JOSÉ ANTÔNIO CARVALHO DE ASSUNÇÃO', '123456', 'SP');
INSERT INTO med_medicos (med_cod, med_nom, med_crm, med_uf) VALUES (2, 'DRA. ANA LIMA', '654321', 'RJ');

INSERT INTO cli_clientes (cli_cod, cli_nom, cli_dat_cad) VALUES (1, 'JOÃO DA SILVA SAUROS CUNHA', '2020-01-15 10:00:00');
INSERT INTO cli_clientes (cli_cod, cli_nom, cli_dat_cad) VALUES (2, 'MARIA APARECIDA', '2021-06-30 16:45:00');
INSERT INTO cli_clientes (cli_cod, cli_nom, cli_dat_cad) VALUES (3, 'PEDRO ÁLVARES', '2022-02-01 08:00:00');
INSERT INTO cli_clientes (cli_cod, cli_nom, cli_dat_cad) VALUES (4, 'LUÍZA MÜLLER D''ÁVILA ÇAPOEIRA', '2023-03-03 09:09:09');
INSERT INTO cli_clientes (cli_cod, cli_nom, cli_dat_cad) VALUES (5, 'SEM CADASTRO DE PESSOA FÍSICA', '2024-04-04 14:00:00');

INSERT INTO cpf_clientepessoafisica (cli_cod, cpf_num, cpf_dta_nas, cpf_sex) VALUES (1, '11122233344', '1980-05-17', 'M');
INSERT INTO cpf_clientepessoafisica (cli_cod, cpf_num, cpf_dta_nas, cpf_sex) VALUES (2, '22233344455', '1955-12-01', 'F');
INSERT INTO cpf_clientepessoafisica (cli_cod, cpf_num, cpf_dta_nas, cpf_sex) VALUES (3, NULL, NULL, NULL);
INSERT INTO cpf_clientepessoafisica (cli_cod, cpf_num, cpf_dta_nas, cpf_sex) VALUES (4, '44455566677', '2019-02-28', 'F');

INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc, exa_prc) VALUES (10, 'GLI', 'Glicose', 8.50);
INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc, exa_prc) VALUES (20, 'CRE', 'Creatinina', 9.75);
INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc, exa_prc) VALUES (30, 'HMG', 'Hemograma completo', 15.00);
INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc, exa_prc) VALUES (40, 'TAP', 'Tempo de protrombina', 12.30);
INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc, exa_prc) VALUES (50, 'EAS', 'Urina tipo I', 7.00);
INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc, exa_prc) VALUES (60, 'COL', 'Colesterol total', NULL);
INSERT INTO exa_exames (exa_cod, exa_mne, exa_dsc, exa_prc) VALUES (70, 'TSH', 'Hormônio tireoestimulante', 30.00);

-- Report models: per exam, one per analyzer; "M" models are typed by hand.
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (10, 1, 'Glicose BX-200', 1, 'A');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (10, 2, 'Glicose IM-40', 4, 'A');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (20, 1, 'Creatinina BX-200', 1, 'A');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (30, 1, 'Hemograma HX-5', 2, 'A');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (40, 1, 'TP CG-1', 3, 'A');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (50, 1, 'EAS manual', 1, 'M');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (60, 1, 'Colesterol BX-200', 1, 'A');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (60, 2, 'Colesterol manual', NULL, 'M');
INSERT INTO mla_modelolaudo (exa_cod, mla_cod, mla_dsc, apa_cod, mla_tpo_itf) VALUES (70, 1, 'TSH IM-40', 4, 'A');

INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (10, 1, 1, 'Glicose', 'GLU', 'mg/dL');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (10, 2, 1, 'Glicose', 'GLUC', 'mg/dL');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (20, 1, 1, 'Creatinina', 'CREA', 'mg/dL');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (20, 1, 2, 'Observação', NULL, NULL);
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (30, 1, 1, 'Hemácias', 'RBC', 'milhões/mm3');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (30, 1, 2, 'Leucócitos', 'WBC', '/mm3');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (30, 1, 3, 'Hemoglobina', 'HGB', 'g/dL');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (40, 1, 1, 'Tempo de protrombina', 'PT', 's');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (50, 1, 1, 'Cor', 'COLOR', NULL);
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (60, 1, 1, 'Colesterol total', 'CHOL', 'mg/dL');
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (60, 1, 2, 'Comentário', '', NULL);
INSERT INTO are_atributosresultado (exa_cod, mla_cod, are_cod, are_dsc, are_nom_apa, are_uni) VALUES (70, 1, 1, 'TSH', 'TSH', 'µUI/mL');

-- 1000001: routine; patient with accents and more than 20 characters; physician
-- likewise; glucose and creatinine on serum (types 1 and NULL, status 2), blood
-- count on EDTA blood (type 2), cholesterol on serum still waiting (status 1).
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod, ped_obs) VALUES (101, '1000001', '2026-03-10 08:15:30', 'N', 1, 1, 1, 'Paciente em jejum de 12 horas; coleta às 08h.');
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo, exp_dat_col) VALUES (101, 10, 1, 2, 1, '2026-03-10 08:20:00');
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo, exp_dat_col) VALUES (101, 20, 1, 2, NULL, '2026-03-10 08:20:00');
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo, exp_dat_col) VALUES (101, 30, 2, 2, 2, '2026-03-10 08:21:00');
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo, exp_dat_col) VALUES (101, 60, 1, 1, 1, NULL);

-- 1000002: urgent, without a physician, group name longer than 20 characters;
-- glucose on serum and urine routine on urine (a hand-typed model).
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod) VALUES (102, '1000002', '2026-03-10 09:00:00', 'Y', 2, NULL, 2);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (102, 10, 1, 2, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (102, 50, 3, 2, 1);

-- 1000003: only exams of other types (3 and 5): found by no order query.
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod) VALUES (103, '1000003', '2026-03-11 07:00:00', 'N', 3, 2, 3);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (103, 10, 1, 2, 3);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (103, 20, 1, 2, 5);

-- 2000002: urgent; prothrombin time on citrate plasma and blood count on EDTA
-- blood (type NULL).
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod) VALUES (104, '2000002', '2026-03-11 10:30:00', 'Y', 2, 2, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (104, 40, 4, 2, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (104, 30, 2, 2, NULL);

-- 123456789012345678: an order code of 18 digits; patient without birth date
-- or sex, no physician.
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod) VALUES (105, '123456789012345678', '2026-03-12 11:11:11', 'N', 3, NULL, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (105, 10, 1, 2, 1);

-- 1000006: patient without personal data: the order query's join finds nothing.
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod) VALUES (106, '1000006', '2026-03-12 12:00:00', 'N', 5, 1, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (106, 10, 1, 2, 1);

-- 1000007: glucose already released (status 3), creatinine to analyse, TSH for
-- another analyzer; patient name with an apostrophe.
INSERT INTO ped_pedidos (ped_cod, ped_cod_vis, ped_dat, ped_urg, cli_cod, med_cod, grp_cod) VALUES (107, '1000007', '2026-03-13 06:45:00', 'N', 4, 1, 3);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (107, 10, 1, 3, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (107, 20, 1, 2, 1);
INSERT INTO exp_examespedidos (ped_cod, exa_cod, mat_cod, exp_sta, exp_tpo) VALUES (107, 70, 1, 2, 1);
